package com.oku.transcode.serve;

/** A request that is answered with an error status and a one-line reason. */
final class Refusal extends Exception {
    private static final long serialVersionUID = 1L;

    final int status;

    Refusal(int status, String message) {
        super(message);
        this.status = status;
    }
}
