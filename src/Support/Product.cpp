/*
 * Turns the build's macros into the strings the rest of the program asks for, with a fallback for
 * each one. The addresses are built once, on first use, and handed out as references that stay
 * valid.
 */
#include "Support/Product.h"

// The product's configuration, fixed at build time.
#ifndef MIRA_WEBSITE
#define MIRA_WEBSITE "https://miravellon.app"
#endif
#ifndef MIRA_SUPPORT_EMAIL
#define MIRA_SUPPORT_EMAIL "support@miravellon.app"
#endif

namespace mira::Product {

namespace {
// A macro that is defined but empty also gets the fallback.
std::string text(const char* value, const char* fallback) { return value && *value ? value : fallback; }
}  // namespace

std::string version() {
#ifdef MIRA_VERSION
    return text(MIRA_VERSION, "dev");
#else
    return "dev";
#endif
}

std::string build() {
#ifdef MIRA_BUILD_NUMBER
    return text(MIRA_BUILD_NUMBER, "0");
#else
    return "0";
#endif
}

const std::string& websiteURL() {
    static const std::string url = MIRA_WEBSITE;
    return url;
}
const std::string& supportURL() {
    static const std::string url = std::string("mailto:") + MIRA_SUPPORT_EMAIL;
    return url;
}
const std::string& privacyURL() {
    // The path is simply appended, so MIRA_WEBSITE must have no trailing slash.
    static const std::string url = websiteURL() + "/privacy";
    return url;
}
const std::string& termsURL() {
    static const std::string url = websiteURL() + "/terms";
    return url;
}
const std::string& helpURL() {
    static const std::string url = websiteURL() + "/guide";
    return url;
}
const std::string& eventsURL() {
    static const std::string url = websiteURL() + "/api/v1/events";
    return url;
}

}  // namespace mira::Product
