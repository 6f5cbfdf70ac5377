# Lays out one bundle (see KorvelBundle.cmake): cmake -DBUNDLE=... -DAPP=...
# -DLOGIN_ITEMS=a;b;... -DSHARE=<build>/share/korvel [-DDEVICE_SERVICE_PROGRAM=name] -P LayOutBundle.cmake
# The folder is made afresh: a running program keeps its unlinked executable.
file(REMOVE_RECURSE ${BUNDLE})
file(MAKE_DIRECTORY ${BUNDLE}/Korvel_Pelmora ${BUNDLE}/LoginItems ${BUNDLE}/share/korvel)
set(executable OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
if(APP)
  file(COPY ${APP} DESTINATION ${BUNDLE}/Korvel_Pelmora FILE_PERMISSIONS ${executable})
endif()
foreach(item IN LISTS LOGIN_ITEMS)
  file(COPY ${item} DESTINATION ${BUNDLE}/LoginItems FILE_PERMISSIONS ${executable})
endforeach()
# The information file names the program that serves the device service in this
# bundle (DEVICE_SERVICE_PROGRAM), which the agent starts when the service is not
# running.
if(EXISTS ${SHARE}/Info.json)
  file(READ ${SHARE}/Info.json info)
  if(DEVICE_SERVICE_PROGRAM)
    string(JSON info SET "${info}" GEARBASE_SERVICE_PROGRAM "\"${DEVICE_SERVICE_PROGRAM}\"")
  endif()
  file(WRITE ${BUNDLE}/share/korvel/Info.json "${info}\n")
endif()
foreach(file Localizable.json Licenses.json)
  if(EXISTS ${SHARE}/${file})
    file(COPY ${SHARE}/${file} DESTINATION ${BUNDLE}/share/korvel)
  endif()
endforeach()
if(IS_DIRECTORY ${SHARE}/www)
  file(COPY ${SHARE}/www DESTINATION ${BUNDLE}/share/korvel PATTERN .stamp EXCLUDE)
endif()
