# quovin_component(<aggregate> <name> SOURCES ... DEPS ...): a static component library that
# the aggregate INTERFACE library links. Lets several components share one directory.
function(quovin_component aggregate name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/.. ${QUOVIN_ROOT}/include)
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  target_link_libraries(${aggregate} INTERFACE ${name})
endfunction()
