# Lean programs: those that start often (the command-line client, once per
# command) or stay resident (the daemon).
#
#   qv_lean_link(<target> [STATIC])
#
# The program is not position-independent, so nothing of its own is
# relocated at start, and the libraries it calls come from static archives
# (fmt and toml++ from our own archive of their compiled parts), the C++
# runtime included, so the loader maps, relocates and initialises only the C
# library and only the code used comes along. STATIC links the whole program
# statically, the C library too: no loader at all. Sanitizer and fuzz builds
# keep the ordinary link.
set(QV_LEAN_LINK_DIR ${CMAKE_CURRENT_LIST_DIR}/lean_link)

function(qv_lean_link target)
  cmake_parse_arguments(L "STATIC" "" "" ${ARGN})
  if(QV_FUZZ OR CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    return()
  endif()
  if(NOT TARGET qv_compiled_deps)
    add_library(qv_compiled_deps STATIC ${QV_LEAN_LINK_DIR}/fmt_compiled.cpp ${QV_LEAN_LINK_DIR}/toml_compiled.cpp)
    target_link_libraries(qv_compiled_deps PRIVATE fmt::fmt PkgConfig::TOMLPP)
  endif()
  set(replaced fmt tomlplusplus)
  set(archives qv_compiled_deps)
  foreach(lib ssl crypto nghttp2 yaml-cpp re2)
    find_library(QV_STATIC_${lib} NAMES lib${lib}.a)
    if(QV_STATIC_${lib})
      list(APPEND archives ${QV_STATIC_${lib}})
      list(APPEND replaced ${lib})
    endif()
  endforeach()
  target_link_libraries(${target} PRIVATE ${archives} ${CMAKE_DL_LIBS} Threads::Threads)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_link_options(${target} PRIVATE -no-pie)
  set(mode dynamic)
  if(L_STATIC)
    set(mode static)
  else()
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
  list(JOIN replaced ":" names)
  set_property(TARGET ${target} PROPERTY RULE_LAUNCH_LINK "${QV_LEAN_LINK_DIR}/link.sh ${mode} ${names}")
endfunction()
