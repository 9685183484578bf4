#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace tavrix {

// A service manager of the test's own: the fake systemctl of tests/support
// with a unit directory and a state directory in a fresh temporary folder,
// through the environment that the platform reads. One per test.
class FakeSystem {
  public:
    FakeSystem();
    ~FakeSystem();

    QString root() const { return root_.path(); }
    QString unitDir() const { return root_.filePath("units"); }
    QString stateDir() const { return root_.filePath("state"); }

    // The test's stand-in for the service program (stamped 1.0.1.52), next to
    // the test program.
    static QString serviceProgram();
    // A copy of it at the given place (directories are created).
    QString copyServiceProgram(const QString& relativePath) const;

    // Writes <name>.service with these values; empty ones are left out.
    void installUnit(const QString& execStart, const QString& version = {},
                     const QString& name = "TavrixService") const;
    // The state systemctl reports for <name>.service.
    void setState(const QString& activeState, const QString& statusText = {},
                  const QString& name = "TavrixService") const;
    // From now on systemctl fails as where no systemd runs.
    void makeUnavailable() const;

    // The calls of systemctl and of the service program so far, one a line.
    QStringList calls() const;
    void clearCalls() const;

  private:
    QTemporaryDir root_;
};

}  // namespace tavrix
