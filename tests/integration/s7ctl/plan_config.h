#pragma once
// A driver configuration with tags the driver keeps, tags its merge refuses
// (start beyond the address range, an area no poll reads, a length beyond
// what a request can ask, a counter wider than its value), tags it keeps but
// can never read or decode (a string without its length, a bit index over 7,
// an unknown type) and a device whose TSAP does not parse. Kept tags: V, M,
// AI, a counter, a timer and a string longer than one reply at PDU 240.
#include <fmt/format.h>

#include <string>

namespace s7ctl::test {

inline std::string PlanConfig(int port, double interval) {
  return fmt::format(R"({{"id": "inst", "tables": [{{"id": "tb", "devices": [
  {{"id": "plc1", "device": {{"settings": {{"ip": "127.0.0.1", "port": {0}, "localTsap": "0101",
     "remoteTsap": "0201", "interval": {1}}}, "tags": [
    {{"id": "w", "area": 132, "dataType": "INT", "start": 10, "amount": 2}},
    {{"id": "d", "area": 132, "dataType": "REAL", "start": 20, "amount": 4}},
    {{"id": "b", "area": 132, "dataType": "BOOL", "start": 30, "bitIndex": 3, "amount": 1}},
    {{"id": "m", "area": 131, "dataType": "BYTE", "start": 4, "amount": 1}},
    {{"id": "ai", "area": 6, "dataType": "INT", "start": 16, "amount": 2}},
    {{"id": "c5", "area": 30, "dataType": "WORD", "start": 5, "amount": 2}},
    {{"id": "t37", "area": 31, "dataType": "DWORD", "start": 37, "amount": 4}},
    {{"id": "text", "area": 132, "dataType": "STRING", "start": 1000, "amount": 300}},
    {{"id": "far", "area": 132, "dataType": "INT", "start": 3000000, "amount": 2}},
    {{"id": "nowhere", "area": 9, "dataType": "INT", "start": 0, "amount": 2}},
    {{"id": "huge", "area": 132, "dataType": "BYTE", "start": 0, "amount": 70000}},
    {{"id": "c6", "area": 30, "dataType": "DWORD", "start": 6, "amount": 4}},
    {{"id": "bit9", "area": 132, "dataType": "BOOL", "start": 31, "bitIndex": 9, "amount": 1}},
    {{"id": "odd", "area": 132, "dataType": "FOO", "start": 40, "amount": 2}},
    {{"id": "name", "area": 132, "dataType": "STRING", "start": 50}}]}}}},
  {{"id": "plc2", "device": {{"settings": {{"ip": "127.0.0.1", "port": {0}, "localTsap": "zz",
     "remoteTsap": "0201", "interval": {1}}}, "tags": [
    {{"id": "x", "area": 132, "dataType": "INT", "start": 0, "amount": 2}}]}}}}
]}}]}})",
                     port, interval);
}

}  // namespace s7ctl::test
