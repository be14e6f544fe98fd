// A users module that starts and answers sign-in but exports no account query.
extern "C"
{
    __attribute__((visibility("default"))) int Initialize()
    {
        return 1;
    }

    __attribute__((visibility("default"))) int LoggedOn()
    {
        return 0;
    }
}
