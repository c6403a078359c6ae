# `cmake --install` into a scratch DESTDIR lays out the controller's folder
# as the programs expect it. Run by CTest with -DBUILD=<build dir>.
set(dest ${BUILD}/install-layout-test)
file(REMOVE_RECURSE ${dest})
execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${dest} ${CMAKE_COMMAND} --install ${BUILD}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
set(root ${dest}/usr/local/kv742)
set(expected
  bin/wardserver bin/wardpanel bin/pushrelay bin/echoresponder bin/modflash
  bin/Roboto-Regular.ttf bin/RobotoCondensed-Regular.ttf bin/background_1920_1080.png bin/icon1.png bin/icon50.png
  bin/track0.wav bin/press.wav
  data/subnet flags reporting/blob resources/sounds/start.wav)
foreach(n RANGE 0 9)
  list(APPEND expected resources/sounds/track${n}.wav)
endforeach()
foreach(f ${expected})
  if(NOT EXISTS ${root}/${f})
    message(FATAL_ERROR "missing after install: ${root}/${f}")
  endif()
endforeach()
foreach(program wardserver wardpanel pushrelay echoresponder modflash)
  if(IS_DIRECTORY ${root}/bin/${program})
    message(FATAL_ERROR "${program} is not a program")
  endif()
  execute_process(COMMAND test -x ${root}/bin/${program} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${root}/bin/${program} is not executable")
  endif()
endforeach()
file(READ ${root}/data/subnet subnet)
if(NOT subnet STREQUAL "127.0.0\n")
  message(FATAL_ERROR "a first install keeps presence on loopback, not '${subnet}'")
endif()
# A subnet file set up on site is never replaced.
file(WRITE ${root}/data/subnet "10.20.30\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${dest} ${CMAKE_COMMAND} --install ${BUILD} OUTPUT_QUIET)
file(READ ${root}/data/subnet subnet)
if(NOT subnet STREQUAL "10.20.30\n")
  message(FATAL_ERROR "the site's subnet file was replaced by '${subnet}'")
endif()
file(REMOVE_RECURSE ${dest})
