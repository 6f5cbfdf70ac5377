// For the implementation files of the records only (DeviceRecords.cpp,
// EventRecords.cpp, Settings.cpp): the field coders of FieldCoding.h and the two
// archive coders by their short names, so that each coder reads one line per field.
// Not for other headers: the names land in namespace gearbase.
#pragma once

#include "Gearbase/FieldCoding.h"
#include "Platform/Archive/Archive.h"

namespace gearbase {

using fields::archive;
using fields::get;
using fields::getOptional;
using fields::put;
using fields::recordDecode;
using fields::recordEncode;
using fields::recordFromJSON;
using fields::recordToJSON;
using fields::unarchive;
using fields::unarchiveOptional;
using platform::archive::KeyedArchiver;
using platform::archive::KeyedUnarchiver;

}  // namespace gearbase
