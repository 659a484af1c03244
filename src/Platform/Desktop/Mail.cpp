/*
 * Hands a message to the desktop's mail program through xdg-email, built as an argument list:
 * options first, then attachments, then the bare recipients.
 */
#include "Platform/Desktop/Mail.h"

#include "Platform/Desktop/Programs.h"
#include "Platform/Runtime/Log.h"

namespace mira::Mail {

bool available() { return Programs::find("xdg-email").has_value(); }

// A single bad recipient refuses the whole message before anything is launched.
bool compose(const std::vector<std::string>& recipients, const std::string& subject, const std::string& body,
             const std::vector<std::filesystem::path>& attachments) {
    auto xdgEmail = Programs::find("xdg-email");
    if (!xdgEmail) {
        Log::info("xdg-email is not installed: no mail program to hand the message to");
        return false;
    }
    std::vector<std::string> args{"--utf8", "--subject", subject, "--body", body};
    for (const auto& file : attachments) {
        std::error_code ec;
        // Made absolute so that the path does not depend on the working directory of the program
        // that reads it.
        args.insert(args.end(), {"--attach", std::filesystem::absolute(file, ec).string()});
    }
    for (const auto& to : recipients) {
        // A recipient is the last, bare kind of argument: one that looks like an option is refused.
        if (to.empty() || to.front() == '-') {
            Log::info("Not a mail recipient: \"" + to + "\"");
            return false;
        }
        args.push_back(to);
    }
    // The result speaks for the launch, not for whether the user sends the message.
    return Programs::launch(*xdgEmail, args);
}

}  // namespace mira::Mail
