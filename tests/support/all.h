#pragma once

// Everything tests need to start and check real peers on 127.0.0.1.
#include "support/child_process.h"
#include "support/content.h"
#include "support/fetch.h"
#include "support/http_test_server.h"
#include "support/net.h"
#include "support/nginx.h"
#include "support/open_gate.h"
#include "support/proxies.h"
#include "support/read_gate.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
