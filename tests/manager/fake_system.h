#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A service manager of the test's own: the fake systemctl of tests/support
// with a unit directory and a state directory in a fresh temporary folder,
// through the environment that the platform reads. One per test.
class TFakeSystem {
  public:
    TFakeSystem();
    ~TFakeSystem();

    QString Root() const { return FRoot.path(); }
    QString UnitDir() const { return FRoot.filePath("units"); }
    QString StateDir() const { return FRoot.filePath("state"); }

    // The test's stand-in for the service program (stamped 1.0.1.52), next to
    // the test program.
    static QString ServiceProgram();
    // A copy of it at the given place (directories are created).
    QString CopyServiceProgram(const QString& relativePath) const;

    // Writes <name>.service with these values; empty ones are left out.
    void InstallUnit(const QString& execStart, const QString& version = {},
                     const QString& name = "TavrixService") const;
    // The state systemctl reports for <name>.service.
    void SetState(const QString& activeState, const QString& statusText = {},
                  const QString& name = "TavrixService") const;
    // From now on systemctl fails as where no systemd runs.
    void MakeUnavailable() const;

    // The calls of systemctl and of the service program so far, one a line.
    QStringList Calls() const;
    void ClearCalls() const;

  private:
    QTemporaryDir FRoot;
};
