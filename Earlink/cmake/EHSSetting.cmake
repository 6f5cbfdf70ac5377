# The desk-phone catalogue compares and upper-cases names with ICU.
target_link_libraries(Earlink PRIVATE ICU::uc)
