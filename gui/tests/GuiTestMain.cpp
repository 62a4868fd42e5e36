/*
 * Registers the Qt environment during static initialisation, before any test runs.
 */
#include "GuiTestSupport.h"

static ::testing::Environment* const kQtEnvironment = ::testing::AddGlobalTestEnvironment(new QtTestEnvironment);
