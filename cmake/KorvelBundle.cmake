# The bundle as it runs: the application in its own folder, the agent (its display
# module beside it) and the services it starts on demand in LoginItems/, the
# information file, string tables and web page in share/korvel/. Two layouts from
# one build tree:
#   KorvelBundle      bundle/       the device service on the real HID backend
#   KorvelDemoBundle  bundle-demo/  the device service's demo build (emulated bases)
# Each bundle's information file names its device service's program
# (GEARBASE_SERVICE_PROGRAM), so that the agent starts that one on demand.
# ./run starts one of them; the whole-system test (SystemTest/) runs the demo bundle.
# Each target names its folder in its property KORVEL_BUNDLE_FOLDER.
# korvel_bundle(TARGET FOLDER DEVICE_SERVICE [APP EXECUTABLE_TARGET]): APP names the
# main executable's target (default Korvel_Pelmora; the system benchmark lays out
# a bundle around its own stand-in, whose file name is the application's).

function(korvel_bundle target folder device_service)
  cmake_parse_arguments(B "" "APP" "" ${ARGN})
  if(NOT B_APP)
    set(B_APP Korvel_Pelmora)
  endif()
  set(login_programs Korvel_Pelmora_Helper Korvel_Pelmora_Helper_Display Korvel_Dialbridge_Service
                     Korvel_Playwatch_Service ${device_service})
  set(login_items)
  foreach(t ${login_programs})
    list(APPEND login_items $<TARGET_FILE:${t}>)
  endforeach()
  add_custom_target(${target}
                    COMMAND ${CMAKE_COMMAND} -DBUNDLE=${PROJECT_BINARY_DIR}/${folder} -DAPP=$<TARGET_FILE:${B_APP}>
                            "-DLOGIN_ITEMS=${login_items}" -DSHARE=${PROJECT_BINARY_DIR}/share/korvel
                            -DDEVICE_SERVICE_PROGRAM=$<TARGET_FILE_NAME:${device_service}>
                            -P ${PROJECT_SOURCE_DIR}/cmake/LayOutBundle.cmake
                    COMMENT "Laying out ${folder}"
                    VERBATIM)
  set_target_properties(${target} PROPERTIES KORVEL_BUNDLE_FOLDER ${PROJECT_BINARY_DIR}/${folder})
  add_dependencies(${target} ${B_APP} ${login_programs} PelmoraWww)
endfunction()

korvel_bundle(KorvelBundle bundle Korvel_Gearbase_Service)
korvel_bundle(KorvelDemoBundle bundle-demo Korvel_Gearbase_Service_Demo)
