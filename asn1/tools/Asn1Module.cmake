# zaric_asn1_module(<module> [USES <modules...>] [SOURCES <files...>] [LIBS <libs...>])
#
# Generates <module>.h and <module>.cc from <module>.desc in the calling
# directory (asn1/<module>/) into the build tree, and builds them with the
# extra SOURCES into the static library zaric_asn1_<module>. The generated
# header is included by its directory below the source root, as
# "asn1/<module>/<module>.h". USES names the modules
# whose classes the description uses: their descriptions are read by the
# generator and their libraries linked.

# Cached, so that the function also works in directories outside asn1/
# (tests/ generates a test-only module).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(ZARIC_PYTHON3 ${Python3_EXECUTABLE} CACHE INTERNAL "python3 for the ASN.1 generator")
# The generator is a package, run as a directory.
set(ZARIC_ASN1GEN ${CMAKE_CURRENT_LIST_DIR}/asn1gen CACHE INTERNAL "the ASN.1 generator")
# Every file of the generator: a change to any of them regenerates the modules.
set(ZARIC_ASN1GEN_FILES
    __init__.py __main__.py cli.py model.py parse.py check.py template.py emit.py emit_value.py
    emit_header.py emit_source.py emit_sequence.py emit_choice.py emit_list.py emit_subtype.py
    emit_constants.py)
list(TRANSFORM ZARIC_ASN1GEN_FILES PREPEND ${ZARIC_ASN1GEN}/)
set(ZARIC_ASN1GEN_FILES ${ZARIC_ASN1GEN_FILES} CACHE INTERNAL "the files of the ASN.1 generator")
# A file added to the package but not to the list above would not regenerate
# the modules when it changes.
file(GLOB _asn1gen_found ${ZARIC_ASN1GEN}/*.py)
foreach(_asn1gen_file IN LISTS _asn1gen_found)
  if(NOT _asn1gen_file IN_LIST ZARIC_ASN1GEN_FILES)
    message(FATAL_ERROR "${_asn1gen_file} is missing from ZARIC_ASN1GEN_FILES in "
                        "${CMAKE_CURRENT_LIST_FILE}")
  endif()
endforeach()

function(zaric_asn1_module name)
  cmake_parse_arguments(ARG "" "" "USES;SOURCES;LIBS" ${ARGN})
  set(desc ${CMAKE_CURRENT_SOURCE_DIR}/${name}.desc)
  set(out ${CMAKE_CURRENT_BINARY_DIR})
  file(RELATIVE_PATH include_dir ${PROJECT_BINARY_DIR} ${out})
  set(deps ${ZARIC_ASN1GEN_FILES} ${desc})
  set(libs zaric_asn1_runtime zaric_platform)
  foreach(use IN LISTS ARG_USES)
    list(APPEND deps ${PROJECT_SOURCE_DIR}/asn1/${use}/${use}.desc)
    list(APPEND libs zaric_asn1_${use})
  endforeach()
  add_custom_command(
    OUTPUT ${out}/${name}.h ${out}/${name}.cc
    # -B: no bytecode caches in the source tree.
    COMMAND ${ZARIC_PYTHON3} -B ${ZARIC_ASN1GEN} --desc ${desc}
            --search ${PROJECT_SOURCE_DIR}/asn1 --out ${out} --include-dir ${include_dir}
    DEPENDS ${deps}
    COMMENT "Generating the ASN.1 module ${name}"
    VERBATIM)
  add_library(zaric_asn1_${name} STATIC ${out}/${name}.cc ${out}/${name}.h ${ARG_SOURCES})
  # The build tree's root, so that "asn1/<module>/<module>.h" finds the
  # generated header.
  target_include_directories(zaric_asn1_${name} PUBLIC ${PROJECT_BINARY_DIR})
  target_link_libraries(zaric_asn1_${name} PUBLIC ${libs} ${ARG_LIBS})
endfunction()
