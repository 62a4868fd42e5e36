// corvane_service: the mount service, run in the foreground; SIGTERM or SIGINT stop it.
#include "service/CService.h"

int main() { return serviceMainEntry(); }
