# Starts and ends the Wine session of a test run:
#   cmake -DWINE=<wine64> -DWINESERVER=<wineserver> -DPREFIX=<prefix> -DACTION=start|stop -P wine_session.cmake
# (WINEPREFIX and the rest come from the test's environment).
#
# start makes the prefix when it is missing, then starts the wine server and
# Wine's own background programs with their output to /dev/null. Otherwise
# the first test program would start them, they would keep its output pipe
# open, and CTest would wait seconds for them after every test; and every
# test would pay for a fresh server. The server ends by itself 30 s after its
# last client, should stop never run.
if(ACTION STREQUAL "stop")
  execute_process(COMMAND "${WINESERVER}" -k OUTPUT_QUIET ERROR_QUIET)
  return()
endif()

if(NOT EXISTS "${PREFIX}/system.reg")
  execute_process(COMMAND "${WINE}" wineboot --init
                  INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "wineboot --init for ${PREFIX} failed: ${result}")
  endif()
endif()
# wineserver refuses to start while another server has the prefix, and that
# one keeps its own persistence: wineboot's server ends a moment after its
# last client, so a test starting just then would find it shutting down
# ("recvmsg: Connection reset by peer"). So wait for such a server to end,
# then start ours. A server left by a broken run may never end by itself:
# after 40 s it is stopped.
foreach(before none wait kill)
  if(before STREQUAL "wait")
    execute_process(COMMAND "${WINESERVER}" -w TIMEOUT 40)
  elseif(before STREQUAL "kill")
    execute_process(COMMAND "${WINESERVER}" -k)
    execute_process(COMMAND "${WINESERVER}" -w TIMEOUT 10)
  endif()
  execute_process(COMMAND "${WINESERVER}" -p30
                  INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null
                  RESULT_VARIABLE result)
  if(result EQUAL 0)
    break()
  endif()
endforeach()
if(NOT result EQUAL 0)
  message(FATAL_ERROR "wineserver -p30 for ${PREFIX} failed: ${result}")
endif()
execute_process(COMMAND "${WINE}" cmd.exe /c exit 0
                INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Wine does not start a program in ${PREFIX}: ${result}")
endif()
