#include "manager/main_window.h"
#include "manager/manager_application.h"

using namespace tavrix;

int main(int argc, char** argv) {
    ManagerApplication application(argc, argv);
    MainWindow window;
    window.show();
    return application.exec();
}
