// Helpers shared by the record tests: JSON decoding that reports the error, tables of
// JSON texts that must fail, archive round trips, and archives with one entry taken
// out or changed.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Gearbase/Coding.h"
#include "Platform/Archive/Archive.h"

namespace gearbase::testing {

// Decodes `text` with `T::fromJSON`; on failure the error is kept.
template <class T>
struct JsonRead {
    std::shared_ptr<T> value;
    std::optional<coding::DecodingError> error;

    std::string description() const { return error ? error->debugDescription() : "<no error>"; }
    std::string path() const { return error ? coding::describePath(error->codingPath()) : "<no error>"; }
};

template <class T>
JsonRead<T> readJSON(const std::string& text) {
    JsonRead<T> r;
    try {
        auto document = coding::parse(text);
        r.value = coding::decode(document, [](const coding::Decoder& d) { return T::fromJSON(d); });
    } catch (const coding::DecodingError& e) {
        r.error = e;
    }
    return r;
}

// A JSON text that `T::fromJSON` refuses, with the error it gives: its kind, its
// description and the coding path it points at ("" for the top).
struct JsonFailure {
    const char* json;
    coding::DecodingError::Kind kind;
    const char* description;
    const char* path;
};

// Reads each text of `rows` with `T::fromJSON`: none decodes, and each gives its error.
template <class T>
void expectJSONFailures(std::initializer_list<JsonFailure> rows) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.json);
        auto r = readJSON<T>(row.json);
        ASSERT_FALSE(r.value);
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->kind(), row.kind);
        EXPECT_EQ(r.description(), row.description);
        EXPECT_EQ(r.path(), row.path);
    }
}

template <class T>
std::shared_ptr<T> archiveRoundTrip(const T& object) {
    auto data = platform::archive::archivedData(object);
    std::string error;
    auto back = platform::archive::unarchivedObject<T>(data, {}, &error);
    EXPECT_TRUE(back) << "unarchiving failed: " << error;
    return back;
}

// The archive of `object` as its documented wire form (CBOR of
// {"$top": {"root": {"$class": ..., "$fields": {...}}}}), changed by `edit` on the
// root object's fields, and unarchived again.
template <class T, class Edit>
std::shared_ptr<T> unarchiveEdited(const T& object, Edit&& edit) {
    auto data = platform::archive::archivedData(object);
    auto document = nlohmann::json::from_cbor(data);
    auto& fields = document.at("$top").at("root").at("$fields");
    edit(fields);
    auto changed = nlohmann::json::to_cbor(document);
    return platform::archive::unarchivedObject<T>(changed);
}

template <class T>
std::shared_ptr<T> unarchiveWithout(const T& object, const std::string& key) {
    return unarchiveEdited(object, [&](nlohmann::json& fields) {
        EXPECT_TRUE(fields.contains(key)) << "the archive has no entry " << key;
        fields.erase(key);
    });
}

}  // namespace gearbase::testing
