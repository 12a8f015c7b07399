SELECT o_custkey, COUNT(*) AS orders, SUM(o_totalprice) AS total
FROM read_parquet('@DATA@/orders.parquet')
GROUP BY o_custkey
HAVING COUNT(*) > 28
ORDER BY orders DESC, o_custkey
