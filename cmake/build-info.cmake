# ostrel_write_build_info(output): writes the header of the values the version banner
# shows (build date and time, user, machine, directory). They are taken once, when CMake
# configures, so that rebuilding the same tree gives the same banner; the time comes
# from SOURCE_DATE_EPOCH when it is set (reproducible builds), in UTC either way. Each
# value can be fixed with a cache variable of the same name.
function(ostrel_write_build_info template output)
  # string(TIMESTAMP) itself honours SOURCE_DATE_EPOCH.
  string(TIMESTAMP month "%b" UTC)
  string(TIMESTAMP day "%d" UTC)
  string(TIMESTAMP year "%Y" UTC)
  string(TIMESTAMP clock "%H:%M:%S" UTC)
  # The day as the preprocessor's date gives it: padded with a blank, not a zero.
  string(REGEX REPLACE "^0" " " day "${day}")

  if(DEFINED OSTREL_BUILD_USER)
    set(user "${OSTREL_BUILD_USER}")
  elseif(DEFINED ENV{USER} AND NOT "$ENV{USER}" STREQUAL "")
    set(user "$ENV{USER}")
  elseif(DEFINED ENV{USERNAME} AND NOT "$ENV{USERNAME}" STREQUAL "")
    set(user "$ENV{USERNAME}")
  elseif(DEFINED ENV{LOGNAME} AND NOT "$ENV{LOGNAME}" STREQUAL "")
    set(user "$ENV{LOGNAME}")
  else()
    execute_process(COMMAND whoami OUTPUT_VARIABLE user OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET RESULT_VARIABLE failed)
    if(failed OR user STREQUAL "")
      set(user "unknown")
    endif()
  endif()
  if(DEFINED OSTREL_BUILD_HOST)
    set(host "${OSTREL_BUILD_HOST}")
  else()
    cmake_host_system_information(RESULT host QUERY HOSTNAME)
  endif()
  if(DEFINED OSTREL_BUILD_DIR)
    set(dir "${OSTREL_BUILD_DIR}")
  else()
    set(dir "${CMAKE_BINARY_DIR}")
  endif()

  set(OSTREL_BUILD_DATE "${month} ${day} ${year}")
  set(OSTREL_BUILD_TIME "${clock}")
  foreach(name user host dir)
    # As C string literals: backslashes and quotes escaped.
    string(REPLACE "\\" "\\\\" ${name} "${${name}}")
    string(REPLACE "\"" "\\\"" ${name} "${${name}}")
  endforeach()
  set(OSTREL_BUILD_USER_TEXT "${user}")
  set(OSTREL_BUILD_HOST_TEXT "${host}")
  set(OSTREL_BUILD_DIR_TEXT "${dir}")
  configure_file(${template} ${output} @ONLY)
endfunction()
