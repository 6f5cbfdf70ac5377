# The udev rule in packaging/udev/ is generated from the table of supported
# devices. The build writes a fresh copy to the generated folder, and a test
# checks that the shipped rule is that copy.
set(korvel_udev_rule_args
  -DINPUT=${PROJECT_SOURCE_DIR}/Gearbase/KnownDevices.def
  -P ${PROJECT_SOURCE_DIR}/scripts/generate-udev-rule.cmake)
set(korvel_udev_rule_out ${PROJECT_BINARY_DIR}/generated/udev/70-korvel-headsets.rules)
add_custom_command(OUTPUT ${korvel_udev_rule_out}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${korvel_udev_rule_out} ${korvel_udev_rule_args}
  DEPENDS ${PROJECT_SOURCE_DIR}/Gearbase/KnownDevices.def ${PROJECT_SOURCE_DIR}/scripts/generate-udev-rule.cmake
  COMMENT "Generating the udev rule of the supported devices")
add_custom_target(korvel_udev_rule ALL DEPENDS ${korvel_udev_rule_out})
if(KORVEL_TESTS)
  add_test(NAME udev_rule_matches_device_table
    COMMAND ${CMAKE_COMMAND}
      -DOUTPUT=${CMAKE_CURRENT_BINARY_DIR}/udev-rule-check.rules
      -DEXPECTED=${PROJECT_SOURCE_DIR}/packaging/udev/70-korvel-headsets.rules
      ${korvel_udev_rule_args})
endif()
