# Two builds of one library: the current revision and the older one that
# PelcAdmin, its add-on library and their test daemon link.
#
# zaric_twin_library(<name> [SHARED <files>] [SWITCHED <files>]
#                    [LATER <files>] [OLDER <files>])
# makes <name> (current) and <name>_oldrev (older; ZARIC_OLDREV=1):
# - SHARED files are compiled once, into an object library whose objects go
#   into both;
# - SWITCHED files hold "#if ZARIC_OLDREV" switches and are compiled once per
#   build. Switches live in .cc files only, never in a header, so both builds
#   see the same records and inline code;
# - LATER files go into the current build only, OLDER files into the older
#   one only.
# Link each of the two with target_link_libraries: the older library links
# the older twins of its dependencies.
function(zaric_twin_library name)
  cmake_parse_arguments(ARG "" "" "SHARED;SWITCHED;LATER;OLDER" ${ARGN})
  set(shared_objects)
  if(ARG_SHARED)
    add_library(${name}_objs OBJECT ${ARG_SHARED})
    set(shared_objects $<TARGET_OBJECTS:${name}_objs>)
  endif()
  add_library(${name} STATIC ${shared_objects} ${ARG_SWITCHED} ${ARG_LATER})
  add_library(${name}_oldrev STATIC ${shared_objects} ${ARG_SWITCHED} ${ARG_OLDER})
  target_compile_definitions(${name}_oldrev PRIVATE ZARIC_OLDREV=1)
endfunction()

# zaric_twin_link(<name> <PUBLIC|PRIVATE> <libs...>): links <name>, its older
# twin and its shared objects (for the usage requirements) with libraries
# that both builds share (platform, crypto, asn1, pki, system libraries).
function(zaric_twin_link name)
  target_link_libraries(${name} ${ARGN})
  target_link_libraries(${name}_oldrev ${ARGN})
  if(TARGET ${name}_objs)
    target_link_libraries(${name}_objs ${ARGN})
  endif()
endfunction()
