# A .def's exports without their stdcall sizes (@N), for the 64-bit import library.
file(READ ${IN} text)
string(REGEX REPLACE "@[0-9]+" "" text "${text}")
file(WRITE ${OUT} "${text}")
