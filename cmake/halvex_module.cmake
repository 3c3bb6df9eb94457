# halvex_module(<name> [DEPS targets...])
# Creates the static library halvex_<name> from every .cpp under src/<name>.
# Headers are included as "<module>/<file>.hpp" from the src directory.
function(halvex_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(halvex_${name} STATIC ${srcs})
  target_include_directories(halvex_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/src)
  target_link_libraries(halvex_${name} PUBLIC ${M_DEPS})
endfunction()
