# quovin_component(<aggregate> <name> SOURCES ... DEPS ...): a static component library that
# the aggregate INTERFACE library links. Its headers are reached by their path from the
# component tree's root (server/ for "tagdb/model/group.h"), never by bare name, so two
# components' headers of the same name cannot shadow each other.
function(quovin_component aggregate name)
  cmake_parse_arguments(A "" "ROOT" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  if(NOT A_ROOT)
    set(A_ROOT ${QUOVIN_ROOT}/server)
  endif()
  target_include_directories(${name} PUBLIC ${A_ROOT} ${QUOVIN_ROOT}/include)
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  target_link_libraries(${aggregate} INTERFACE ${name})
endfunction()
