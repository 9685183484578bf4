// The command-line switches and the unit file text of the service program.
#include "service/service_installer.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/service_manager.h"

namespace tavrix {

namespace {

TEST(ServiceSwitches, WordAfterSlashOrMinusInAnyCase) {
    struct Case {
        std::vector<std::string> arguments;
        bool install, uninstall, silent;
    };
    const Case cases[] = {
        {{}, false, false, false},
        {{"/install"}, true, false, false},
        {{"-INSTALL"}, true, false, false},
        {{"/Install", "-silent"}, true, false, true},
        {{"-uninstall", "/SILENT"}, false, true, true},
        {{"/UnInstall"}, false, true, false},
        {{"install"}, false, false, false},     // no switch without its sign
        {{"--install"}, false, false, false},   // one sign only
        {{"/installer", "/"}, false, false, false},
    };
    for (const Case& c : cases) {
        const ServiceSwitches s = parseServiceSwitches(c.arguments);
        const std::string shown = c.arguments.empty() ? "(none)" : c.arguments.front();
        EXPECT_EQ(s.install, c.install) << shown;
        EXPECT_EQ(s.uninstall, c.uninstall) << shown;
        EXPECT_EQ(s.silent, c.silent) << shown;
    }
}

TEST(ServiceUnit, ExecPathIsWrittenSoSystemdReadsItBack) {
    EXPECT_EQ(unitExecPath("/opt/tavrix/TavrixSvc"), "/opt/tavrix/TavrixSvc");
    EXPECT_EQ(unitExecPath("/opt/100%/TavrixSvc"), "/opt/100%%/TavrixSvc");
    EXPECT_EQ(unitExecPath("/opt/my apps/TavrixSvc"), "\"/opt/my apps/TavrixSvc\"");
    EXPECT_EQ(unitExecPath("/opt/a\"b\\c/TavrixSvc"), "\"/opt/a\\\"b\\\\c/TavrixSvc\"");
    EXPECT_THROW(unitExecPath("/opt/a\nb/TavrixSvc"), std::invalid_argument);
}

TEST(ServiceUnit, TextNamesTheProgramItsVersionAndReadiness) {
    const std::string text = serviceUnitText({"Tavrix Service", "/opt/tavrix/TavrixSvc", "1.2.3.4"});
    const UnitFile unit = parseUnitFile(text);
    EXPECT_EQ(unit.description, "Tavrix Service");
    EXPECT_EQ(unit.version, "1.2.3.4");
    EXPECT_EQ(unit.execStart, "/opt/tavrix/TavrixSvc");
    // Restarted after a crash, no core file (it would hold passwords), and
    // room for a connection to each of many databases. Run by an account of
    // its own that cannot gain privileges, with everything but the program's
    // folder read-only, a /tmp of its own and no home folders.
    EXPECT_NE(text.find("[Service]\n"
                        "Type=notify\n"
                        "ExecStart=/opt/tavrix/TavrixSvc\n"
                        "Restart=on-failure\n"
                        "RestartSec=5\n"
                        "LimitCORE=0\n"
                        "LimitNOFILE=65536\n"
                        "User=tavrix\n"
                        "Group=tavrix\n"
                        "NoNewPrivileges=yes\n"
                        "ProtectSystem=strict\n"
                        "ReadWritePaths=/opt/tavrix\n"
                        "PrivateTmp=yes\n"
                        "ProtectHome=yes\n"
                        "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[Install]\nWantedBy=multi-user.target\n"), std::string::npos);
    EXPECT_THROW(serviceUnitText({"two\nlines", "/x", "1.0.0.0"}), std::invalid_argument);
    // The writable folder is quoted as the program is.
    EXPECT_NE(serviceUnitText({"T", "/opt/my 100%/TavrixSvc", "1"}).find("\nReadWritePaths=\"/opt/my 100%%\"\n"),
              std::string::npos);
}

}  // namespace

}  // namespace tavrix
