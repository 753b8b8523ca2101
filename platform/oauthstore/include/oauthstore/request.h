// Request boundaries of the OAuth store, for the program that serves
// requests (the server's workers, `keywarden call`); the plug-in never calls
// them.
//
// Between BeginRequest and EndRequest on a thread, the store's reads on that
// thread share one read transaction: the first read opens it, so every read
// of the request sees the same snapshot and the read lock is taken once. Any
// write first ends it (a write always starts from the newest state), and the
// reads after the write open another, which sees the write. EndRequest ends
// the open read transaction, so no snapshot outlives the request. Outside a
// request every read is its own transaction, as before.
//
// Requests do not nest: BeginRequest inside a request changes nothing, and
// the first EndRequest ends it. Both are cheap and never fail: a read
// transaction that cannot be opened leaves each read on its own.
#pragma once

namespace KOVAOAUTHSERVER {

void BeginRequest();
void EndRequest();

}  // namespace KOVAOAUTHSERVER
