/*
 * Checks that the product's addresses are all well formed and built on one website address, and
 * that the updater stays switched off whatever is asked of it.
 */
#include <gtest/gtest.h>

#include "Support/Product.h"
#include "Support/Updater.h"

using namespace mira;

TEST(Product, VersionAndAddresses) {
    EXPECT_EQ(Product::version(), MIRA_VERSION);
    EXPECT_EQ(Product::build(), "0");
    const std::string& site = Product::websiteURL();
    EXPECT_EQ(site.rfind("https://", 0), 0u);
    // Paths such as "/privacy" are appended directly, so a trailing slash here would double it.
    EXPECT_NE(site.back(), '/');
    EXPECT_EQ(Product::privacyURL(), site + "/privacy");
    EXPECT_EQ(Product::termsURL(), site + "/terms");
    EXPECT_EQ(Product::helpURL(), site + "/guide");
    EXPECT_EQ(Product::eventsURL(), site + "/api/v1/events");
    EXPECT_EQ(Product::supportURL().rfind("mailto:", 0), 0u);
    EXPECT_NE(Product::supportURL().find('@'), std::string::npos);
}

TEST(Updater, IsNeverConfiguredSoNothingCanBeChecked) {
    Updater& u = Updater::shared();
    EXPECT_EQ(&u, &Updater::shared());
    EXPECT_FALSE(u.isConfigured());
    EXPECT_FALSE(u.canCheck());
    // Turning automatic checks on is accepted without error but does not stick.
    u.setAutomaticallyChecksForUpdates(true);
    EXPECT_FALSE(u.automaticallyChecksForUpdates());
    u.checkForUpdates();
    EXPECT_FALSE(u.canCheck());
}
