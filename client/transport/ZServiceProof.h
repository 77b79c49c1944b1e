// Requests to the service proven with this sign-in's session key
// (ZSessionProof.h): the key stays in the store, the request carries a MAC
// made with it, time-stamped on the service's clock as this client knows it.
//
// Threading: any thread; the store has its own lock.
#pragma once

#include <cstdint>

#include "ZHTTPHeaders.h"

class ZInstance;

// Adds account, time and proof to a request whose other fields are final;
// nothing without a session key.
void ZServiceProve(ZInstance& instance, ZHTTPHeaders& request);
// Takes the service's clock from an answer that carries "Service-Time":
// keeps the offset to the local clock; false when the answer has none.
bool ZServiceTakeTime(ZInstance& instance, const ZHTTPHeaders& answer);
// A refusal that a fresh time stamp would turn into an answer.
bool ZServiceRefusedForTime(const ZHTTPHeaders& answer);
