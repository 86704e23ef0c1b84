# Finds the libraries the suite links against (Debian 12 packages, installed
# by scripts/install-deps).
find_package(Threads REQUIRED)
find_package(Eigen3 3.3 REQUIRED NO_MODULE)
find_package(glog REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
find_package(nlohmann_json REQUIRED)
find_package(fmt REQUIRED)
# The desktop application's log (Debian's libspdlog-dev, built on the system fmt).
find_package(spdlog REQUIRED)
find_package(Boost REQUIRED COMPONENTS graph)
find_package(OpenImageIO REQUIRED)
find_package(OpenCV REQUIRED COMPONENTS core imgproc imgcodecs videoio features2d calib3d)
find_package(SQLite3 REQUIRED)
find_package(Ceres REQUIRED)
find_package(CLI11 QUIET)
find_package(OpenMP REQUIRED)
# Exact nearest-neighbour search (Debian's libfaiss-dev ships a CMake package
# with the imported target faiss).
find_package(faiss REQUIRED CONFIG)
find_package(Vulkan REQUIRED)
find_path(VOLK_INCLUDE_DIR volk.h REQUIRED)
find_program(GLSLC_EXECUTABLE glslc REQUIRED)

if(NOT TARGET CLI11::CLI11)
  add_library(CLI11::CLI11 INTERFACE IMPORTED)
endif()

# volk loads the Vulkan library at run time. Debian ships it as a header and
# its source; each program links this small library of it.
add_library(suite_vulkan STATIC ${VOLK_INCLUDE_DIR}/volk.c)
set_source_files_properties(${VOLK_INCLUDE_DIR}/volk.c PROPERTIES COMPILE_OPTIONS "-w")
target_include_directories(suite_vulkan SYSTEM PUBLIC ${VOLK_INCLUDE_DIR} ${Vulkan_INCLUDE_DIRS})
target_compile_definitions(suite_vulkan PUBLIC VK_NO_PROTOTYPES)
target_link_libraries(suite_vulkan PUBLIC ${CMAKE_DL_LIBS})
