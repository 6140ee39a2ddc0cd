# The files Debian wants in /usr/share/doc/<package> of every package: the copyright, in the
# machine-readable form and made from LICENSE, and the changelog, compressed with gzip -9n (no
# name or time stamp, so the package builds the same every time). Every package built from
# this tree carries the same two, since they describe the one source, and the same lintian
# overrides (packaging/lintian-overrides, each with its reason).

# gridblend_deb_docs(PACKAGE [COMPONENT COMPONENT]): installs the three for the package
# PACKAGE, with the CPack component COMPONENT when the package is one of several. Such a
# component's files are left out of a plain `cmake --install`, as the component itself is.
function(gridblend_deb_docs package)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "COMPONENT" "")
  set(out "${PROJECT_BINARY_DIR}/packaging")
  set(license "${PROJECT_SOURCE_DIR}/LICENSE")
  set(changelog "${PROJECT_SOURCE_DIR}/packaging/changelog")
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               "${license}" "${changelog}" "${PROJECT_SOURCE_DIR}/packaging/copyright.in"
               "${PROJECT_SOURCE_DIR}/packaging/lintian-overrides")

  # LICENSE opens with its copyright line; the copyright file has it as a field of its own and
  # the rest as the licence text, each line indented and an empty one written " .".
  file(READ "${license}" text)
  if(NOT text MATCHES "^Copyright \\(c\\) ([^\n]+)\\.\n\n(.+[^\n])\n*$")
    message(FATAL_ERROR "${license} does not open with a line \"Copyright (c) YEAR HOLDER.\"")
  endif()
  set(deb_copyright_holder "${CMAKE_MATCH_1}")
  set(deb_license_text "${CMAKE_MATCH_2}")
  foreach(pass 1 2) # twice: a run of empty lines overlaps
    string(REPLACE "\n\n" "\n.\n" deb_license_text "${deb_license_text}")
  endforeach()
  string(REPLACE "\n" "\n " deb_license_text " ${deb_license_text}")
  configure_file("${PROJECT_SOURCE_DIR}/packaging/copyright.in" "${out}/copyright" @ONLY)

  find_program(GRIDBLEND_GZIP gzip REQUIRED)
  execute_process(COMMAND "${GRIDBLEND_GZIP}" -9nc INPUT_FILE "${changelog}"
                  OUTPUT_FILE "${out}/changelog.Debian.gz" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip -9n ${changelog} failed (${rc})")
  endif()

  set(component)
  if(arg_COMPONENT)
    set(component COMPONENT "${arg_COMPONENT}" EXCLUDE_FROM_ALL)
  endif()
  install(FILES "${out}/copyright" "${out}/changelog.Debian.gz"
          DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}" ${component})
  install(FILES "${PROJECT_SOURCE_DIR}/packaging/lintian-overrides"
          DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides" RENAME "${package}"
          ${component})
endfunction()
