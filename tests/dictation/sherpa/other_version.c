/* Stands in for the engine's library at a version the app was not written
   for: it answers the version question and has nothing else. */
const char* SherpaOnnxGetVersionStr(void)
{
    return "1.9.0";
}
