#include "manager/db_windows.h"

#include <memory>

#include "manager/tfm_log.h"
#include "manager/tfm_tasks.h"

namespace {

template <typename TForm>
void ConnectAndShowWindow(QWidget* owner, const QString& databaseName, const QString& userName,
                          const QString& password) {
    auto form = std::make_unique<TForm>(owner);
    form->ConnectAndShow(databaseName, userName, password, QString());
}

}  // namespace

void ShowTasksWindow(QWidget* owner, const QString& databaseName, const QString& userName,
                     const QString& password) {
    ConnectAndShowWindow<TfmTasks>(owner, databaseName, userName, password);
}

void ShowLogWindow(QWidget* owner, const QString& databaseName, const QString& userName,
                   const QString& password) {
    ConnectAndShowWindow<TfmLog>(owner, databaseName, userName, password);
}
