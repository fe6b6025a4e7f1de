// The records the password manager's `op` tool prints for the vault's listings ("--format" "json"),
// and their readers.
//
// A reader takes the tool's whole output: exactly one JSON value with white space around it
// allowed, an array of records or (for an item description) one record. In every record, keys it
// does not list are skipped without being copied (an item description carries the field values);
// a listed key given twice, a required key missing, or a value of the wrong JSON type makes the
// record, and so the whole output, invalid. The error is the reader's own message with its
// position; the listing commands reply with their fixed metadata texts instead.
//
// Pure functions; any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::edge::secrets {

// One vault: "id" and "name", both required.
struct OpVault {
    std::string id;
    std::string name;

    friend bool operator==(OpVault const&, OpVault const&) = default;
};

// One signed-in account: "url", "email" and "account_uuid", all required.
struct RawAccount {
    std::string url;
    std::string email;
    std::string account_uuid;

    friend bool operator==(RawAccount const&, RawAccount const&) = default;
};

// One web address of an item: "href" required, "primary" false when absent.
struct RawUrl {
    std::string href;
    bool primary = false;

    friend bool operator==(RawUrl const&, RawUrl const&) = default;
};

// One item of a vault listing: "id", "title" and "category" required, "urls" empty when absent.
struct RawItem {
    std::string id;
    std::string title;
    std::string category;
    std::vector<RawUrl> urls;

    friend bool operator==(RawItem const&, RawItem const&) = default;
};

// The section a field belongs to: "id" required, "label" a string or null.
struct RawSection {
    std::string id;
    std::optional<std::string> label;

    friend bool operator==(RawSection const&, RawSection const&) = default;
};

// One field of an item: "id", "label" and "type" required, "section" a section or null.
struct RawField {
    std::string id;
    std::string label;
    std::string type;
    std::optional<RawSection> section;

    friend bool operator==(RawField const&, RawField const&) = default;
};

// One item as the tool describes it in full: "fields" empty when absent.
struct RawDescription {
    std::vector<RawField> fields;

    friend bool operator==(RawDescription const&, RawDescription const&) = default;
};

std::expected<std::vector<OpVault>, std::string> read_op_vaults(std::string_view output);
std::expected<std::vector<RawAccount>, std::string> read_raw_accounts(std::string_view output);
std::expected<std::vector<RawItem>, std::string> read_raw_items(std::string_view output);
std::expected<RawDescription, std::string> read_raw_description(std::string_view output);

}
