# Writes the udev rule that lets the desktop user open the hidraw nodes of the
# supported devices, from the table of supported devices.
#
#   cmake -DINPUT=Gearbase/KnownDevices.def -DOUTPUT=packaging/udev/70-korvel-headsets.rules \
#         -P scripts/generate-udev-rule.cmake
if(NOT INPUT OR NOT OUTPUT)
  message(FATAL_ERROR "usage: cmake -DINPUT=<KnownDevices.def> -DOUTPUT=<rules file> -P generate-udev-rule.cmake")
endif()

file(STRINGS "${INPUT}" rows REGEX "^KORVEL_DEVICE\\(")
set(body "")
set(count 0)
foreach(row IN LISTS rows)
  if(NOT row MATCHES "^KORVEL_DEVICE\\(0x([0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f]), *0x([0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f]), *[A-Za-z0-9]+, *(yes|no)\\)[ \t]*$")
    message(FATAL_ERROR "malformed row in ${INPUT}: ${row}")
  endif()
  if(NOT CMAKE_MATCH_3 STREQUAL "yes")
    continue()
  endif()
  string(TOLOWER "${CMAKE_MATCH_1}" vendor)
  string(TOLOWER "${CMAKE_MATCH_2}" product)
  string(APPEND body "SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"${vendor}\", ATTRS{idProduct}==\"${product}\", TAG+=\"uaccess\"\n")
  math(EXPR count "${count} + 1")
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "no devices in ${INPUT}")
endif()

set(header "# Lets the user at the seat open the hidraw nodes of the supported headset bases\n# and dongles. Generated from Gearbase/KnownDevices.def by\n# scripts/generate-udev-rule.cmake; do not edit. Install into /etc/udev/rules.d/.\n")
file(WRITE "${OUTPUT}" "${header}${body}")

# With -DEXPECTED=<file>: fail unless the generated rule equals that file.
if(DEFINED EXPECTED)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${OUTPUT}" "${EXPECTED}" RESULT_VARIABLE differs)
  if(differs)
    message(FATAL_ERROR "${EXPECTED} is out of date with ${INPUT}; run scripts/update-udev-rule")
  endif()
endif()
