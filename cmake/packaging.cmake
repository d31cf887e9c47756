# Installation layout and the release packages: a .deb of the tools with a -dbgsym .deb
# of their debug information, and a .tar.gz of both, from the Linux build; a .zip of the
# Windows build. Every package holds stripped binaries.
include(GNUInstallDirs)

# The programs a user runs. Each has its manual page man/<tool>.1; a tool this build
# does not make is left out together with its page. A new tool is added here.
set(OSTREL_TOOLS ipodrive dynfold dynshow ccdispatch devrestore CcChooser ccback ftback ipoasm)

set(ostrel_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/ostrel-tools)
set(ostrel_man_out ${CMAKE_BINARY_DIR}/man)
set(ostrel_pages "")
foreach(tool ${OSTREL_TOOLS})
  if(NOT TARGET ${tool})
    continue()
  endif()
  set(page ${CMAKE_SOURCE_DIR}/man/${tool}.1)
  if(NOT EXISTS ${page})
    message(FATAL_ERROR "${tool} has no manual page: ${page}")
  endif()
  install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  list(APPEND ostrel_pages ${tool})
  if(NOT WIN32)
    # The debug information moves to a file of its own, installed where debuggers look
    # it up by the binary's build id (/usr/lib/debug/.build-id/xx/rest.debug); the
    # installed, stripped binary also names it (debug link).
    set(debug_file ${CMAKE_BINARY_DIR}/debug/${tool}.debug)
    add_custom_command(OUTPUT ${debug_file}
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/debug
                       COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${tool}> ${debug_file}
                       DEPENDS ${tool} VERBATIM)
    list(APPEND ostrel_debug_files ${debug_file})
    install(CODE "execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --add-gnu-debuglink=${debug_file}
                    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${tool}\"
                    COMMAND_ERROR_IS_FATAL ANY)"
            COMPONENT tools)
    install(CODE "execute_process(COMMAND \"${CMAKE_READELF}\" -n \"${debug_file}\"
                    OUTPUT_VARIABLE notes ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
                  if(NOT notes MATCHES \"Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)\")
                    message(FATAL_ERROR \"${tool} has no build id\")
                  endif()
                  file(INSTALL \"${debug_file}\"
                       DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/debug/.build-id/\${CMAKE_MATCH_1}\"
                       RENAME \"\${CMAKE_MATCH_2}.debug\"
                       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)"
            COMPONENT dbgsym)
  endif()
endforeach()

# For scripts/check-packages.sh: the tools each package of this build must hold.
list(JOIN ostrel_pages "\n" tool_lines)
file(WRITE ${CMAKE_BINARY_DIR}/packaging/tools.txt "${tool_lines}\n")

# Manual pages: gzipped for man(1) on Linux; on Windows, where there is no man, as HTML
# beside the README.
set(ostrel_page_files "")
if(WIN32)
  find_program(OSTREL_MANDOC mandoc)
  if(NOT OSTREL_MANDOC)
    message(WARNING "mandoc not found: the .zip will lack the manual pages (scripts/setup.sh installs it)")
    set(ostrel_pages_html "")
  else()
    set(ostrel_pages_html ${ostrel_pages})
  endif()
  foreach(tool ${ostrel_pages_html})
    set(out ${ostrel_man_out}/${tool}.html)
    add_custom_command(OUTPUT ${out}
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${ostrel_man_out}
                       COMMAND ${OSTREL_MANDOC} -T html -O man=%N.html ${CMAKE_SOURCE_DIR}/man/${tool}.1 > ${out}
                       DEPENDS ${CMAKE_SOURCE_DIR}/man/${tool}.1 VERBATIM)
    list(APPEND ostrel_page_files ${out})
  endforeach()
  install(FILES ${ostrel_page_files} DESTINATION ${ostrel_doc_dir} COMPONENT tools)
else()
  find_program(OSTREL_GZIP gzip REQUIRED)
  foreach(tool ${ostrel_pages})
    set(out ${ostrel_man_out}/${tool}.1.gz)
    # -n: no name or time stamp inside, so the same page gives the same bytes.
    add_custom_command(OUTPUT ${out}
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${ostrel_man_out}
                       COMMAND ${OSTREL_GZIP} -9nc ${CMAKE_SOURCE_DIR}/man/${tool}.1 > ${out}
                       DEPENDS ${CMAKE_SOURCE_DIR}/man/${tool}.1 VERBATIM)
    list(APPEND ostrel_page_files ${out})
  endforeach()
  install(FILES ${ostrel_page_files} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)

  set(changelog_gz ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
  add_custom_command(OUTPUT ${changelog_gz}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
                     COMMAND ${OSTREL_GZIP} -9nc ${CMAKE_SOURCE_DIR}/packaging/changelog > ${changelog_gz}
                     DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog VERBATIM)
  list(APPEND ostrel_page_files ${changelog_gz})
  install(FILES ${changelog_gz} packaging/copyright DESTINATION ${ostrel_doc_dir} COMPONENT tools)
  install(FILES ${changelog_gz} packaging/copyright DESTINATION ${ostrel_doc_dir}-dbgsym
          COMPONENT dbgsym)
endif()
add_custom_target(ostrel_package_files ALL DEPENDS ${ostrel_page_files} ${ostrel_debug_files})

# The installed README: the users' parts of README.md (what each tool does, the registry
# on Linux, the licence), without the sections about building and testing this source
# tree, whose scripts are not installed.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/README.md)
file(READ ${CMAKE_SOURCE_DIR}/README.md readme_rest)
set(readme_text "")
set(keep ON)
while(1)
  string(FIND "${readme_rest}" "\n## " at)
  if(at EQUAL -1)
    if(keep)
      string(APPEND readme_text "${readme_rest}")
    endif()
    break()
  endif()
  math(EXPR at "${at} + 1")
  string(SUBSTRING "${readme_rest}" 0 ${at} part)
  if(keep)
    string(APPEND readme_text "${part}")
  endif()
  string(SUBSTRING "${readme_rest}" ${at} -1 readme_rest)
  string(REGEX MATCH "^## ([^\n]*)" heading "${readme_rest}")
  if(CMAKE_MATCH_1 MATCHES "^(First look|Build|Run the tests|Layout)$")
    set(keep OFF)
  else()
    set(keep ON)
  endif()
endwhile()
file(WRITE ${CMAKE_BINARY_DIR}/packaging/README.md "${readme_text}")
install(FILES ${CMAKE_BINARY_DIR}/packaging/README.md LICENSE DESTINATION ${ostrel_doc_dir}
        COMPONENT tools)

set(CPACK_PACKAGE_NAME ostrel-tools)
set(CPACK_PACKAGE_VENDOR "Ostrel")
set(CPACK_PACKAGE_CONTACT "Ostrel tools maintainers <tools@ostrel.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "linker driver, profile merger and IDE tools of the Ostrel compiler")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
# Strips what install(TARGETS) installs; the debug files, installed as plain files,
# keep what they hold.
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win32)
else()
  set(CPACK_GENERATOR "DEB;TGZ")
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL tools dbgsym)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ostrel-tools)
  set(CPACK_DEBIAN_TOOLS_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_DBGSYM_PACKAGE_NAME ostrel-tools-dbgsym)
  set(CPACK_DEBIAN_DBGSYM_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_DBGSYM_PACKAGE_SECTION debug)
  set(CPACK_DEBIAN_DBGSYM_PACKAGE_DEPENDS "ostrel-tools (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_DBGSYM_DESCRIPTION "debug information of the Ostrel compiler tools
The debug information of the programs in ostrel-tools, for debuggers and
for reading crash reports.")
  set(CPACK_DEBIAN_TOOLS_DESCRIPTION
      "Tools that sit around the Ostrel optimizing C/C++ and Fortran compiler for
32-bit Windows, built as native programs: ipodrive, a linker driver that runs
the compiler back end over all objects of a link (multi-file optimization)
before the linker; ccback and ftback, LLVM 22 back ends for C and Fortran
objects, and ipoasm, an assembler for them; dynfold, which merges the
profile files of instrumented runs into the profile database; dynshow, which
shows what profile files and databases hold; ccdispatch, CcChooser and
devrestore, which run the compiler chosen for the development environment,
set that choice and undo the integration, keeping their settings in a
registry file of the user.")
  set(CPACK_DEBIAN_PACKAGE_SECTION devel)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Debian packages of the programs the tools run by default, where Debian has them.
  # lld provides lld-link, the linker ipodrive runs on Linux unless told otherwise;
  # llvm-22 provides llvm-mc-22, which ipoasm runs. The back end holds LLVM itself.
  set(ostrel_recommends lld llvm-22)
  string(JOIN ", " CPACK_DEBIAN_PACKAGE_RECOMMENDS ${ostrel_recommends})
endif()
include(CPack)
