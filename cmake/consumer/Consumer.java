import com.oku.transcode.Transcoder;

// The installed jar and library through the JVM: the class loads the
// library from java.library.path and its natives bind.
public final class Consumer {
    public static void main(String[] args) {
        check("release before create", Transcoder.TC_ERROR_NOT_CREATED, Transcoder.release());
        check("create", Transcoder.TC_OK, Transcoder.create());
        check("release", Transcoder.TC_OK, Transcoder.release());
        System.out.println("consumer: ok");
    }

    private static void check(String what, int expected, int got) {
        if (got != expected) {
            System.err.println("consumer: FAILED: " + what + " answered " + got + ", expected " + expected);
            System.exit(1);
        }
    }
}
