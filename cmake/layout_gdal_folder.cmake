# cmake -DFOLDER=<dir> -DSTANDIN=<gdallocationinfo> -P layout_gdal_folder.cmake
#
# Lays out the GDAL folder of an installation: links to the system's GDAL
# programs, to every file of the GDAL and PROJ data folders, and to the
# resampling gdallocationinfo in place of the system's one. Links that are
# already there are replaced, so a second run changes nothing.
file(MAKE_DIRECTORY ${FOLDER})
file(GLOB programs /usr/bin/gdal* /usr/bin/ogr2ogr /usr/bin/ogrinfo)
file(GLOB data /usr/share/gdal/* /usr/share/proj/*)
foreach(target ${programs} ${data})
  get_filename_component(name ${target} NAME)
  if(name STREQUAL "gdallocationinfo" OR name MATCHES "\\.py$" OR name STREQUAL "gdal-config")
    continue()
  endif()
  file(CREATE_LINK ${target} ${FOLDER}/${name} SYMBOLIC)
endforeach()
file(CREATE_LINK ${STANDIN} ${FOLDER}/gdallocationinfo SYMBOLIC)
