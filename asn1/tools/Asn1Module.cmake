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
set(ZARIC_ASN1GEN ${CMAKE_CURRENT_LIST_DIR}/asn1gen.py CACHE INTERNAL "the ASN.1 generator")

function(zaric_asn1_module name)
  cmake_parse_arguments(ARG "" "" "USES;SOURCES;LIBS" ${ARGN})
  set(desc ${CMAKE_CURRENT_SOURCE_DIR}/${name}.desc)
  set(out ${CMAKE_CURRENT_BINARY_DIR})
  file(RELATIVE_PATH include_dir ${PROJECT_BINARY_DIR} ${out})
  set(deps ${ZARIC_ASN1GEN} ${desc})
  set(libs zaric_asn1_runtime zaric_platform)
  foreach(use IN LISTS ARG_USES)
    list(APPEND deps ${PROJECT_SOURCE_DIR}/asn1/${use}/${use}.desc)
    list(APPEND libs zaric_asn1_${use})
  endforeach()
  add_custom_command(
    OUTPUT ${out}/${name}.h ${out}/${name}.cc
    COMMAND ${ZARIC_PYTHON3} ${ZARIC_ASN1GEN} --desc ${desc}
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
