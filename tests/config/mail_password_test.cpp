// The stored password of the mail defaults follows a new key with the
// registrations' passwords.
#include <gtest/gtest.h>

#include "common/errors.h"
#include "config/cipher_key.h"
#include "config/config_types.h"
#include "config/ini_file.h"
#include "config/registration.h"

namespace tavrix {

// The mail defaults password and one registration password are both encoded with the old key, so
// the first call reports two values re-encoded and the mail value must then decode with the new
// key.
TEST(MailDefaultsPassword, IsEncodedAgainWithTheNewKeyOnceAndNamedWhenUnreadable) {
    const std::string oldKey(kDefaultCipherKey);
    const std::string newKey(63, 'n');
    IniFile ini;
    ini.writeString(kDatabasesSection, "DBPath_0", "/srv/a.fdb");
    ini.writeString(kDatabasesSection, "Options_0", encodeStoredPassword("db secret", oldKey));
    ini.writeString(kMailDefaultsSection, kMailDefaultsPasswordKey, encodeStoredPassword("relay secret", oldKey));

    EXPECT_EQ(reencodeStoredPasswords(ini, oldKey, newKey), 2);
    EXPECT_EQ(decodeStoredPassword(ini.readString(kMailDefaultsSection, kMailDefaultsPasswordKey, ""), newKey),
              "relay secret");
    // A second call with the same keys reports zero, so repeating a key change leaves already
    // converted values alone.
    EXPECT_EQ(reencodeStoredPasswords(ini, oldKey, newKey), 0);

    // Without one, nothing is added to the section.
    IniFile none;
    // An IniFile without a mail password gives a count of zero, and the test checks that the call
    // does not write an empty value in its place.
    EXPECT_EQ(reencodeStoredPasswords(none, oldKey, newKey), 0);
    EXPECT_FALSE(none.valueExists(kMailDefaultsSection, kMailDefaultsPasswordKey));

    // This value is encoded with a third key that neither the old nor the new key decodes.
    ini.writeString(kMailDefaultsSection, kMailDefaultsPasswordKey, encodeStoredPassword("x", std::string(63, 'z')));
    const std::string before = ini.toText();
    try {
        reencodeStoredPasswords(ini, oldKey, newKey);
        FAIL() << "an unreadable password was taken";
    } catch (const ConfigError& e) {
        // The error text must name the section and key, so the user can tell which stored value
        // could not be read.
        EXPECT_NE(std::string(e.what()).find("[Mail] Password"), std::string::npos) << e.what();
    }
    // The file text must match the snapshot taken before the call, so a failure rewrites none of
    // the values.
    EXPECT_EQ(ini.toText(), before);
}

}  // namespace tavrix
