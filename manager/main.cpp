#include "manager/manager_application.h"
#include "manager/shd_main_fm.h"

int main(int argc, char** argv) {
    TManagerApplication application(argc, argv);
    TshdMainFM mainForm;
    mainForm.show();
    return application.exec();
}
