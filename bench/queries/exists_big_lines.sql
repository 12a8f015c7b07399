SELECT o_orderpriority, COUNT(*) AS orders
FROM read_parquet('@DATA@/orders.parquet')
WHERE EXISTS (SELECT 1 FROM read_parquet('@DATA@/lineitem.parquet') WHERE l_orderkey = o_orderkey AND l_quantity > 49)
GROUP BY o_orderpriority
ORDER BY o_orderpriority
