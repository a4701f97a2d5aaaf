public class Main {
    static int ratio(int total, int count) {
        return total / count;
    }

    public static void main(String[] args) {
        try {
            ratio(1, 0);
        } catch (ArithmeticException e) {
            throw new IllegalStateException("ratio failed", e);
        }
    }
}
