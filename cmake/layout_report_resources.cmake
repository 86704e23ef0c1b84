# cmake -DSOURCE=<repo>/static -DRESOURCES=<dir> -DTYPST=<typst folder>
#       -P layout_report_resources.cmake
#
# Lays out the report resources of an installation: the template and the
# logo copied from the source tree, an empty package cache
# ("static/report/packages/preview"), the fonts copied from Debian's font
# packages (DejaVu Sans, Noto Sans CJK) and the typst folder
# "binaries/typst-linux-x86_64" linked to the built launcher's. A second run
# copies again and changes nothing else.
file(REMOVE_RECURSE ${RESOURCES}/static/report/template)
file(COPY ${SOURCE}/report/template DESTINATION ${RESOURCES}/static/report)
file(COPY ${SOURCE}/images/corvane-logo.svg DESTINATION ${RESOURCES}/static/images)
file(MAKE_DIRECTORY ${RESOURCES}/static/report/packages/preview)
file(MAKE_DIRECTORY ${RESOURCES}/static/report/fonts)
file(GLOB fonts
  /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
  /usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
  /usr/share/fonts/truetype/dejavu/DejaVuSans-Oblique.ttf
  /usr/share/fonts/truetype/dejavu/DejaVuSans-BoldOblique.ttf
  /usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc
  /usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc)
if(NOT fonts)
  message(WARNING "No report fonts (packages fonts-dejavu-core, fonts-noto-cjk)")
endif()
file(COPY ${fonts} DESTINATION ${RESOURCES}/static/report/fonts)
file(MAKE_DIRECTORY ${RESOURCES}/binaries)
file(CREATE_LINK ${TYPST} ${RESOURCES}/binaries/typst-linux-x86_64 SYMBOLIC)
