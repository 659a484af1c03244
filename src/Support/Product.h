#pragma once
// The product's own facts: version, build number and web addresses.
#include <string>

namespace mira::Product {

// The version this program was built as, "dev" when the build names none.
std::string version();
// The build number, "0" when the build names none.
std::string build();

const std::string& websiteURL();
const std::string& supportURL();  // a mailto: address
const std::string& privacyURL();
const std::string& termsURL();
const std::string& helpURL();
// Where anonymous usage statistics are posted (https, path "/api/v1/events").
const std::string& eventsURL();

}  // namespace mira::Product
