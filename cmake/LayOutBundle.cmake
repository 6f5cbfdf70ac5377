# Lays out one bundle (see KorvelBundle.cmake): cmake -DBUNDLE=... -DAPP=...
# -DLOGIN_ITEMS=a;b;... -DSHARE=<build>/share/korvel -DDEVICE_SERVICE_PROGRAM=name -P LayOutBundle.cmake
# Every piece is required: a missing one is an error, not a smaller bundle.
# The folder is made afresh: a running program keeps its unlinked executable.
foreach(argument BUNDLE APP LOGIN_ITEMS SHARE DEVICE_SERVICE_PROGRAM)
  if(NOT ${argument})
    message(FATAL_ERROR "LayOutBundle.cmake: ${argument} is not given")
  endif()
endforeach()
foreach(file Info.json Localizable.json Licenses.json www)
  if(NOT EXISTS ${SHARE}/${file})
    message(FATAL_ERROR "LayOutBundle.cmake: ${SHARE}/${file} is missing")
  endif()
endforeach()
file(REMOVE_RECURSE ${BUNDLE})
file(MAKE_DIRECTORY ${BUNDLE}/Korvel_Pelmora ${BUNDLE}/LoginItems ${BUNDLE}/share/korvel)
set(executable OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(COPY ${APP} DESTINATION ${BUNDLE}/Korvel_Pelmora FILE_PERMISSIONS ${executable})
foreach(item IN LISTS LOGIN_ITEMS)
  file(COPY ${item} DESTINATION ${BUNDLE}/LoginItems FILE_PERMISSIONS ${executable})
endforeach()
# The information file names the program that serves the device service in this
# bundle (DEVICE_SERVICE_PROGRAM), which the agent starts when the service is not
# running.
file(READ ${SHARE}/Info.json info)
string(JSON info SET "${info}" GEARBASE_SERVICE_PROGRAM "\"${DEVICE_SERVICE_PROGRAM}\"")
file(WRITE ${BUNDLE}/share/korvel/Info.json "${info}\n")
file(COPY ${SHARE}/Localizable.json ${SHARE}/Licenses.json DESTINATION ${BUNDLE}/share/korvel)
file(COPY ${SHARE}/www DESTINATION ${BUNDLE}/share/korvel PATTERN .stamp EXCLUDE)
