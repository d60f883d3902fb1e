# The installed tree, used from outside (cmake -P):
#   -DSTEP=install     -DBUILD=<build tree> -DPREFIX=<prefix>: installs afresh
#   -DSTEP=find_package -DPREFIX=... -DSOURCE=<outside project> -DWORK=<folder>
#   -DSTEP=pkg_config   -DPREFIX=... -DSOURCE=... -DWORK=... -DLIBDIR=<lib folder name>
# Each step ends with an error on any failure; pkg_config without the
# pkg-config program says "pkg-config not found" and skips.
cmake_minimum_required(VERSION 3.20)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    string(JOIN " " line ${ARGN})
    message(FATAL_ERROR "failed (${result}): ${line}")
  endif()
endfunction()

if(STEP STREQUAL "install")
  file(REMOVE_RECURSE ${PREFIX})
  run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX})
  return()
endif()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
if(STEP STREQUAL "find_package")
  run(${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/build -DCMAKE_PREFIX_PATH=${PREFIX}
      -DCMAKE_BUILD_TYPE=Release)
  run(${CMAKE_COMMAND} --build ${WORK}/build)
  run(${WORK}/build/outside ${WORK}/set)
elseif(STEP STREQUAL "pkg_config")
  find_program(PKG_CONFIG pkg-config)
  if(NOT PKG_CONFIG)
    message("pkg-config not found: the pkg-config build is skipped (Debian: apt-get install pkg-config)")
    return()
  endif()
  find_program(CC NAMES cc gcc REQUIRED)
  set(ENV{PKG_CONFIG_PATH} ${PREFIX}/${LIBDIR}/pkgconfig)
  execute_process(COMMAND ${PKG_CONFIG} --cflags --libs wyrl OUTPUT_VARIABLE flags
                  RESULT_VARIABLE result OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "pkg-config finds no wyrl in ${PREFIX}/${LIBDIR}/pkgconfig")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  run(${CC} ${SOURCE}/main.c ${flags} -lm -o ${WORK}/outside)
  run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${PREFIX}/${LIBDIR} ${WORK}/outside ${WORK}/set)
else()
  message(FATAL_ERROR "unknown STEP ${STEP}")
endif()
