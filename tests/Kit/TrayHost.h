#pragma once
// What a desktop's tray does with a status-notifier item on a session bus: a left click on it
// (Activate), and its menu read and clicked through com.canonical.dbusmenu, as the panel of a
// desktop would. Every call waits for its reply, up to a deadline.
#include <string>
#include <vector>

struct DBusConnection;
struct DBusMessage;

namespace mira::test {

class TrayHost {
public:
    // Throws when it cannot connect.
    explicit TrayHost(const std::string& address);
    ~TrayHost();
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;

    struct MenuItem {
        int id = 0;
        std::string label;  // empty for a separator
        std::string type;   // "separator", or empty for a standard item
        bool enabled = true;
        bool visible = true;
    };

    // Each returns false (with `error()` saying why) when the item does not answer in time or
    // answers with an error. `item` is the bus name the item registered with the watcher.
    bool activate(const std::string& item, int x = 0, int y = 0);
    // The top-level entries of the item's menu, found through the item's Menu property.
    bool menu(const std::string& item, std::vector<MenuItem>& out);
    // A click on the entry `id` of the item's menu.
    bool click(const std::string& item, int id);
    // The item's icon as it draws it (IconPixmap): every size's width, height and ARGB bytes.
    bool icon(const std::string& item, std::string& out);
    const std::string& error() const { return error_; }

private:
    bool menuPath(const std::string& item, std::string& path);
    // The variant of one of the item's properties; null (and `error_` set) when it cannot be read.
    DBusMessage* property(const std::string& item, const char* name);
    DBusConnection* conn_ = nullptr;
    std::string error_;
};

}  // namespace mira::test
