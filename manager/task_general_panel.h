#pragma once

#include <QFrame>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class QStandardItemModel;

namespace tavrix {

class TaskFields;

// The top of the task's fields: its name, its schedule kind, whether it is
// active, the days it runs between, and whether it reports by e-mail.
// Fields by object name: nameEdit, scheduleTypeCombo, activeCheck,
// firstRunEdit, lastRunEdit, sendEmailCheck.
class TaskGeneralPanel : public QFrame {
    Q_OBJECT

  public:
    TaskGeneralPanel(TaskFields& fields, QWidget* parent);

    // The schedule kinds and their captions (SHD$TYPES, WIN1251) that Task
    // Type offers.
    void setScheduleKinds(const std::vector<std::pair<int32_t, std::string>>& kinds);

  private:
    QStandardItemModel* scheduleKinds_;
};

}  // namespace tavrix
