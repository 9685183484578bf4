#pragma once

#include <QAbstractTableModel>

#include "manager/task_model.h"

namespace tavrix {

// The task grid's view of the task model's rows: ID, Active, Task Name, Last
// Executed, Err, Next Execute. Rows with unsaved changes are drawn blue; an
// active task that will never run again says "never" on a red ground.
class TaskGridModel : public QAbstractTableModel {
    Q_OBJECT

  public:
    enum Column { Id, Active, Name, LastRun, ErrorFlag, NextRun, ColumnCount };

    explicit TaskGridModel(TaskModel* tasks, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // The task model's field that a column shows.
    static const char* fieldOf(int column);

  private:
    bool isEventDriven(int row) const;
    bool isStuck(int row) const;
    QVariant nextRunText(int row, double next, int role) const;

    TaskModel* tasks_;
};

}  // namespace tavrix
