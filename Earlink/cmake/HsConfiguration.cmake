# The configuration channel names voice-prompt languages through the platform's
# locale database.
target_link_libraries(Earlink PUBLIC PlatformLocale)
