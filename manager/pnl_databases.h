#pragma once

#include "manager/child_form.h"

// The "Databases" tab's panel: database registrations and their working
// windows. For now an empty panel that never refuses to be left.
class TpnlDatabases : public TChildForm {
    Q_OBJECT

  public:
    using TChildForm::TChildForm;
};
