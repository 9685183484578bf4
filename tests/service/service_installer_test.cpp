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
        bool help = false, version = false;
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
        {{"--help"}, false, false, false, true},
        {{"-h"}, false, false, false, true},
        {{"/?"}, false, false, false, true},
        {{"-HELP"}, false, false, false, true},
        {{"--version"}, false, false, false, false, true},
        {{"/Version"}, false, false, false, false, true},
        {{"help"}, false, false, false},
    };
    for (const Case& c : cases) {
        const ServiceSwitches s = parseServiceSwitches(c.arguments);
        const std::string shown = c.arguments.empty() ? "(none)" : c.arguments.front();
        EXPECT_EQ(s.install, c.install) << shown;
        EXPECT_EQ(s.uninstall, c.uninstall) << shown;
        EXPECT_EQ(s.silent, c.silent) << shown;
        EXPECT_EQ(s.help, c.help) << shown;
        EXPECT_EQ(s.version, c.version) << shown;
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
    // its own without capabilities, in folders that systemd makes for it,
    // and with everything else read-only; the rest of the confinement is
    // checked by its exposure figure (package test).
    EXPECT_NE(text.find("[Service]\n"
                        "Type=notify\n"
                        "ExecStart=/opt/tavrix/TavrixSvc\n"
                        "Restart=on-failure\n"
                        "RestartSec=5\n"
                        "LimitCORE=0\n"
                        "LimitNOFILE=65536\n"
                        "TasksMax=1024\n"
                        "MemoryMax=2G\n"
                        "User=tavrix\n"
                        "Group=tavrix\n"
                        "UMask=0027\n"
                        "ConfigurationDirectory=tavrix\n"),
              std::string::npos)
        << text;
    for (const char* line : {"StateDirectory=tavrix", "LogsDirectory=tavrix", "NoNewPrivileges=yes",
                             "CapabilityBoundingSet=", "ProtectSystem=strict", "SystemCallFilter=@system-service",
                             "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6", "MemoryDenyWriteExecute=yes"})
        EXPECT_NE(text.find(std::string("\n") + line + "\n"), std::string::npos) << line;
    // The program's folder is root's: nothing in it is writable by the service.
    EXPECT_EQ(text.find("ReadWritePaths="), std::string::npos) << text;
    EXPECT_NE(text.find("[Install]\nWantedBy=multi-user.target\n"), std::string::npos);
    EXPECT_THROW(serviceUnitText({"two\nlines", "/x", "1.0.0.0"}), std::invalid_argument);
}

}  // namespace

}  // namespace tavrix
