#pragma once
// Everything of the connection layer in one include.
#include "platform/net/addr.h"
#include "platform/net/conn.h"
#include "platform/net/iface.h"
#include "platform/net/io.h"
#include "platform/net/pipe.h"
#include "platform/net/tcp.h"
#include "platform/net/udp.h"
