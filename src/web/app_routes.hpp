#pragma once

// The program's route table lives in the handlers library (tessery_handlers).
#include "web/handlers/app_routes.hpp"
