# Runs the install step of the udev component into a scratch prefix and checks
# that the rule lands in lib/udev/rules.d with the shipped content.
#
#   cmake -DBUILD=<build dir> -DPREFIX=<scratch dir> -DEXPECTED=<rules file> \
#         -P scripts/check-udev-rule-install.cmake
if(NOT BUILD OR NOT PREFIX OR NOT EXPECTED)
  message(FATAL_ERROR "usage: cmake -DBUILD=<dir> -DPREFIX=<dir> -DEXPECTED=<file> -P check-udev-rule-install.cmake")
endif()
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD}" --component udev --prefix "${PREFIX}"
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "the install step failed")
endif()
get_filename_component(name "${EXPECTED}" NAME)
set(installed "${PREFIX}/lib/udev/rules.d/${name}")
if(NOT EXISTS "${installed}")
  message(FATAL_ERROR "${installed} was not installed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${installed}" "${EXPECTED}" RESULT_VARIABLE differs)
if(differs)
  message(FATAL_ERROR "${installed} differs from ${EXPECTED}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
